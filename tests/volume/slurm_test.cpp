#include "volume_fixture.h"
