// ConflictManager: the one record of every path an install touches, what lies
// there before the install and what each "pass" of the script does to it.
// Operations and repack targets register their paths in the conflict pass;
// new objects are created and written under working names and committed to
// their final names by renaming at the end of the install.
#pragma once

#include <cstdint>
#include <string>

class ConflictManager {
public:
    // Where the content of a path lives when the given pass starts: for pass
    // 0 the path unchanged; otherwise its working path in the pass before.
    // Used to read what earlier passes wrote.
    void GetWorkingPath(std::string& workingPath, uint32_t pass, const std::string& path);
};

extern class ConflictManager ConflictManager;
