// The write pipeline of an archive being created or changed: compresses the
// sectors of its sectored, compressed members on IO workers that it keeps
// for as long as members keep coming, and writes the compressed sectors in
// file order. The next member's sectors start compressing while the last
// ones of the member before it are still being compressed: a member's
// chain is released before its last sectors are stored, and the member is
// completed (its checksum block, its sector offset table, its stored size
// and position in the block table) once everything before it is written.
//
// Members follow each other in the archive as they are created; a member
// whose predecessor is still being completed learns its position when that
// one is done. Anything else that needs the archive's data or block table
// as it will be (a lookup, a member of another kind, a removal, the final
// write-back, a flush) first drains the pipeline (DrainArchiveWrites).
//
// A member that cannot be completed (its sectors cannot be written to the
// archive) is removed at the next drain made under the archive's lock,
// which then fails with KFILE_ERROR_FILE_INVALID; the write-back of the
// archive (its close) fails with it.
//
// Locks: the pipeline's own mutex is taken after a record's lock and before
// the registry mutex; its job queue has a lock of its own that nothing else
// is taken under. The one exception is the write-back at the record's last
// release, which drains the pipeline under the registry mutex: no other
// thread holds a use of the record then, and every holder of the
// pipeline's mutex holds one (see ReleaseArchiveUse in KFileArchive.cpp).
#pragma once

#include <cstdint>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/Compression.h"
#include "Packages/Kivra/KFileArchive.h"
#include "System/Memory.h"

namespace Tarvolin::Kivra {

class ArchiveWritePipeline;
struct PipelinedMember;

// Whether a member of these flags and steps goes through the record's
// pipeline: compressed and sectored, not empty, in an archive of format
// version 1 or later (version 0 archives keep their exact 4 GiB guard),
// and every step a method the dispatch knows (an unknown one is reported by
// the synchronous sector write unit at once).
bool MemberGoesThroughPipeline(const KArchive* record, uint32_t fileSize, uint32_t flags);

// Starts a member at the end of the record's pipeline (made on first use;
// the caller holds the record's lock). *position is where its data starts
// when nothing is ahead of it, else a provisional value that the pipeline
// corrects when the member is completed.
PipelinedMember* BeginPipelinedMember(KArchive* record, uint32_t fileSize, const char* name, uint64_t* position);
// The member's block, once its entry is in the table.
void SetPipelinedMemberBlock(KArchive* record, PipelinedMember* member, uint32_t blockIndex);
// Forgets a member that never got its chain.
void AbandonPipelinedMember(KArchive* record, PipelinedMember* member);

// Completes every member the pipeline holds (but one whose chain is still
// open). With the record's lock held, members that could not be completed
// are removed from the tables and reported ("KFileCloseFile -
// KFILE_ERROR_FILE_INVALID - <name>"), and the result is false when there
// was one; without the lock they stay for a later drain that holds it, and
// the result is true. Workers the pipeline held are given back once no
// member is left.
bool DrainArchiveWrites(KArchive* record, bool lockHeld);
// Drains the pipeline of every registered archive that has members in it
// (without their locks); for lookups over all archives.
void DrainAllArchiveWrites();
// Drains and frees the record's pipeline (when the record is destroyed).
void DestroyWritePipeline(KArchive* record);

// The sector write unit of a member that goes through the pipeline. Writes
// come as for IOKivraSectorWriteUnit: in order, whole sectors but the last.
// When the chain is released with every sector handed over, submitted is
// told so (with the context); the member's stored size and position reach
// its block entry when the pipeline completes it.
class IOKivraPipelinedSectorWriteUnit {
public:
    using SubmittedCallback = void (*)(void* context);
    // The unit over inner (the archive's own unit, with a use taken for it;
    // the pipeline writes through the archive's unit). Null when inner is
    // null. The unit is also stored in *created.
    static IOUnit* Create(IOUnitContainer* container, KArchive* record, PipelinedMember* member,
                          SubmittedCallback submitted, IOUnit** created, IOUnit* inner);
    static uint32_t ContainerSize();
};

} // namespace Tarvolin::Kivra
