// "pad_install_size": adds a number of megabytes (at most 4000) to the disk
// space the install is said to need, so that the free-space check before the
// install asks for room beyond the files' own size.
#pragma once

#include <cstdint>

#include "Installer/Source/Engine/FileOperation.h"

class PadInstallSize : public FileOperation {
public:
    // The value of a missing "megabytes".
    static constexpr uint32_t k_unset = 0xFFFFFFFFu;
    static constexpr uint32_t k_maximumMegabytes = 4000;

    static Result Create(FileOperation** operation, const char** attributes);

    // Given and at most 4000 (compared unsigned, so negative values fail).
    Result Validate() override;
    // Disk bytes := megabytes x 1048576; weight 0.
    Result CalculateDiskSpaceAndInstallDuration() override;
    Result Execute() override { return Result(); }

    // "megabytes", substituted and read like atoi.
    Result SetMegabytes(const char* value);
    uint32_t GetMegabytes() const { return m_megabytes; }

private:
    uint32_t m_megabytes = k_unset;
};
