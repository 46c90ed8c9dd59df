// Helpers shared by the value tests: string conversions, and the private
// temporary directory of the test support.
#pragma once

#include <string>

#include "TemporaryDirectory.h"
#include "platform/PropertyList.h"

// The bytes of a string; "<null>" for a null reference.
std::string Text(PLStringRef string);
// The bytes of a string that the caller created, which this releases.
std::string TakeText(PLStringRef string);
