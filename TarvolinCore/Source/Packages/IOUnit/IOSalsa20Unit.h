// Salsa20 unit ('slsa'): deciphers what it reads from the unit beneath and
// enciphers what it writes to it with the Salsa20 stream cipher (20 rounds,
// the fixed 8-byte initialisation vector of the enciphered files). Byte i of
// the inner unit is combined with byte i of the keystream, so any range can
// be read or written on its own. Without a key the unit copies bytes
// unchanged. Key lengths are 16 or 32 bytes.
#pragma once

#include "Packages/IOUnit/IOUnit.h"

namespace Tarvolin {

class IOSalsa20Unit : public IOUnitWithIdentifier<IOUnitCode("slsa")> {
public:
    // Takes its piece, builds the unit unkeyed, then SetKey (key, length).
    // Null for a null inner unit, and for a key the cipher refuses (a
    // length other than 16 or 32): the inner unit is then released.
    static IOUnit* Create(IOUnitContainer* container, const uint8_t* key, uint32_t keyLength,
                          IOUnit* inner);
    static IOUnit* CreateStandalone(const uint8_t* key, uint32_t keyLength, IOUnit* inner);
    // Create with another 8-byte initialisation vector, for enciphered data
    // that does not come from this system's files.
    static IOUnit* CreateWithInitialisationVector(IOUnitContainer* container, const uint8_t* key,
                                                  uint32_t keyLength, const uint8_t iv[8], IOUnit* inner);
    // Bytes to list in IOUnitContainer::Create for one Salsa20 unit.
    static uint32_t ContainerSize();

    // Keys both ciphers when key is not null and keyLength is not 0; returns
    // whether the unit is keyed now. A key the cipher refuses leaves the
    // unit refusing every read and write until a key is set again, so data
    // meant to be enciphered is never copied in the clear.
    virtual bool SetKey(const uint8_t* key, uint32_t keyLength) = 0;

    // The initialisation vector text; the cipher takes its first 8 bytes.
    static constexpr const char* k_initialisationVector = "5813297461538294";

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

} // namespace Tarvolin
