#pragma once
// The update waiting for a restart (`MajPrete`, `MajEnAttente`) and the
// self-update operations live in the self-update area.
#include "maj/maj.h"
