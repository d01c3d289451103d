/*
 * Converts the text keys and values of manifest entries into typed fields. Each ParseKey reports
 * whether the key belongs to its kind of item, and the top-manifest parser depends on a false
 * answer to recognise the line that opens the next item. A repeated key overwrites the earlier
 * value, except validserver and timeslotid, which collect one entry for each line.
 */
#include "System/File/Filestack_Streaming/ManifestItem.h"

#include <cstdlib>
#include <strings.h>

#include "System/Time.h"

namespace Tarvolin::File::Manifests {

namespace {

bool Is(const char* key, const char* name)
{
    return strcasecmp(key, name) == 0;
}

// Gives atoi, atoll and the string assignments a valid pointer: a null value then reads as empty
// text, and as 0 for a number.
const char* Text(const char* value)
{
    return value != nullptr ? value : "";
}

} // namespace

bool ManifestItem::ParseKey(const char*, const char*)
{
    return false;
}

bool TransportItem::ParseKey(const char* key, const char* value)
{
    if (key == nullptr) {
        return false;
    }
    if (strcasecmp(key, "md5size") == 0) {
        // Text without leading digits also yields 0, which means no digests between the data.
        md5size = value != nullptr ? atoi(value) : 0;
        return true;
    }
    if (strcasecmp(key, "splitsize") == 0) {
        splitsize = value != nullptr ? atoi(value) : 0;
        return true;
    }
    return false;
}

bool FileItem::ParseKey(const char* key, const char* value)
{
    if (key == nullptr)
        return false;
    // The "name" key sets the server's name for the file; the item's own name comes from the line
    // that opened the entry.
    if (Is(key, "name"))
        fileName = Text(value);
    else if (Is(key, "size"))
        size = atoll(Text(value));
    else if (Is(key, "fileversion"))
        fileversion = Text(value);
    else if (Is(key, "flags"))
        flags = atoi(Text(value));
    else if (Is(key, "path"))
        path = Text(value);
    else if (Is(key, "transportitem"))
        transportitem = Text(value);
    else if (Is(key, "validserver"))
        validserver.emplace_back(Text(value));
    else
        return false;
    return true;
}

ServerItem::ServerItem()
{
    // An entry holds until the next one starts, so this single one gives weight 100 to the whole
    // day.
    usage.push_back({Time::ParseTimeOfDay("0:00"), 100});
}

// Written out because atomics cannot be copied. A new field must be added here and in operator=,
// or copies lose it. The counters are loaded one by one, so a copy taken during downloads need not
// show them all at the same moment.
ServerItem::ServerItem(const ServerItem& other)
    : ManifestItem(other),
      location(other.location),
      timeslotid(other.timeslotid),
      usage(other.usage),
      timesChosen(other.timesChosen.load(std::memory_order_relaxed)),
      candeactivate(other.candeactivate),
      maxretry(other.maxretry),
      active(other.active.load(std::memory_order_relaxed)),
      parked(other.parked.load(std::memory_order_relaxed))
{
}

ServerItem& ServerItem::operator=(const ServerItem& other)
{
    if (this != &other) {
        ManifestItem::operator=(other);
        location = other.location;
        timeslotid = other.timeslotid;
        usage = other.usage;
        timesChosen.store(other.timesChosen.load(std::memory_order_relaxed), std::memory_order_relaxed);
        candeactivate = other.candeactivate;
        maxretry = other.maxretry;
        active.store(other.active.load(std::memory_order_relaxed), std::memory_order_relaxed);
        parked.store(other.parked.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    return *this;
}

bool ServerItem::ParseKey(const char* key, const char* value)
{
    if (key == nullptr)
        return false;
    if (Is(key, "location"))
        location = Text(value);
    else if (Is(key, "timeslotid"))
        timeslotid.emplace_back(Text(value));
    else if (Is(key, "maxretry"))
        maxretry = atoi(Text(value));
    else if (Is(key, "candeactivate"))
        candeactivate = atoi(Text(value));
    else
        return false;
    return true;
}

bool ServerPathItem::ParseKey(const char* key, const char* value)
{
    if (key == nullptr || !Is(key, "path"))
        return false;
    path = Text(value);
    return true;
}

bool ParameterItem::ParseKey(const char* key, const char* value)
{
    if (key == nullptr || !Is(key, "value"))
        return false;
    // The parameter hides the member of the same name, hence this->.
    this->value = Text(value);
    return true;
}

bool TimeslotItem::ParseKey(const char* key, const char* value)
{
    if (key == nullptr)
        return false;
    if (Is(key, "starttime"))
        starttime = Time::ParseTimeOfDay(Text(value));
    else if (Is(key, "endtime"))
        endtime = Time::ParseTimeOfDay(Text(value));
    else if (Is(key, "usage"))
        usage = atoi(Text(value));
    else
        return false;
    return true;
}

} // namespace Tarvolin::File::Manifests
