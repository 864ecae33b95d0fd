#include "playback/fill_level.h"
#include <gtest/gtest.h>
