// The simulated box keeps its own table of the models, so that a fault in a profile row shows
// as a box the transport misreads rather than being copied into the box. This holds the two
// tables together: every simulated model must be recognised as itself and exchange reports of
// the sizes and ID its profile names.
#include "transport/device_profiles.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_models.h"

namespace {

TEST(DeviceProfiles, EverySimulatedModelMatchesItsOwnProfile) {
    for (int model = 1; model <= 4; ++model) {
        SCOPED_TRACE(model);
        const SimModel* box = SimModelOf(model);
        const DeviceProfile* profile = FindDeviceProfile(model);
        ASSERT_NE(box, nullptr);
        ASSERT_NE(profile, nullptr);

        const DeviceProfile* matched =
            MatchDeviceProfile(box->vendorId, box->productId, box->usagePage);
        ASSERT_NE(matched, nullptr);
        EXPECT_EQ(matched->model, model);

        EXPECT_EQ(box->readSize, profile->inputReportSize);
        EXPECT_EQ(box->writeSize, profile->outputReportSize);
        EXPECT_EQ(box->outputReportId, profile->outputReportId);
    }
}

}  // namespace
