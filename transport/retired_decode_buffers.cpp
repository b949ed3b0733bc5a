// Decode buffers of torn-down records. GetDecodeBuff returns a raw pointer by its contract, and
// a host thread (reading a caller number, say) may still hold it when the device is swept
// out, so the block is kept for a while instead of being freed with its record. The most
// recent ones are kept until the transport closes; beyond that the oldest is freed, by which
// time no reader of it can plausibly remain.
#include <cstdlib>

#include "base/spin_lock.h"
#include "transport/device_records.h"

namespace {

constexpr int kRetiredCapacity = 16;

SpinLock g_retiredLock;
LbDecodeBuffer* g_retired[kRetiredCapacity] LB_GUARDED_BY(g_retiredLock);
int g_retiredNext LB_GUARDED_BY(g_retiredLock);

}  // namespace

void RetireDecodeBuffer(LbDecodeBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    LbDecodeBuffer* oldest;
    {
        SpinLockHold hold(g_retiredLock);
        oldest = g_retired[g_retiredNext];
        g_retired[g_retiredNext] = buffer;
        g_retiredNext = (g_retiredNext + 1) % kRetiredCapacity;
    }
    std::free(oldest);
}

void FreeRetiredDecodeBuffers() {
    LbDecodeBuffer* freed[kRetiredCapacity];
    {
        SpinLockHold hold(g_retiredLock);
        for (int i = 0; i < kRetiredCapacity; ++i) {
            freed[i] = g_retired[i];
            g_retired[i] = nullptr;
        }
        g_retiredNext = 0;
    }
    for (LbDecodeBuffer* buffer : freed) {
        std::free(buffer);
    }
}
