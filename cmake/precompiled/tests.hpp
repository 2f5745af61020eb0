// The test programs' own heavy headers on top of the common set.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common.hpp"
