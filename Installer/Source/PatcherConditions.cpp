/*
 * Provides a hook that leaves the conditions passed to it unchanged.
 */
#include "Installer/Source/PatcherConditions.h"

void SetPatcherConditions(class Conditions& /*conditions*/) {}
