#include "orvelin.h"

#include <gtest/gtest.h>
