// Precompiled for every test program.
#pragma once
#include "src/core/pch.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
