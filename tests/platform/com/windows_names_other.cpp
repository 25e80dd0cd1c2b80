/*
 * Hands out the GUID's address as this translation unit sees it.
 */
#include "windows_names_guid.h"

const GUID* SampleDefinedFromOtherUnit() { return &IID_ISampleDefined; }
