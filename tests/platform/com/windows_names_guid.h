// A GUID defined in a header, as Windows code does, included by two
// translation units of the test.
#pragma once

#include <win/guid.h>

DEFINE_GUID(IID_ISampleDefined, 0x8A41C5E0, 0x3B7D, 0x4F12, 0x9C, 0x0E, 0x5D, 0x21, 0xA6, 0x7B, 0xF3, 0x48);

const GUID* SampleDefinedFromOtherUnit();
