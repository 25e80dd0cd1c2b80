// Umbrella header of the platform stand-in layer.
#pragma once

#include <win/types.h>
#include <win/guid.h>
#include <win/winerror.h>
#include <win/unknwn.h>
#include <win/oleauto.h>
#include <win/objbase.h>
#include <win/kernel.h>
#include <win/shell.h>
#include <win/registry.h>
#include <win/faults.h>
