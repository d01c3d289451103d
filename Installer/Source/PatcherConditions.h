// The patch-script generator's hook on the condition set. The generator
// owns this function and grows it; on this platform it does nothing.
#pragma once

class Conditions;

// Called at the end of Conditions::SetPlatformConditions with the set.
void SetPatcherConditions(class Conditions& conditions);
