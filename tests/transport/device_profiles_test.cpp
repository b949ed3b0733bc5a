// SPDX-License-Identifier: MIT
// The simulated box and the VM's virtual boxes keep their own tables of the models, so that a
// fault in a profile row shows as a box the transport misreads rather than being copied into
// the box. This holds the tables together: every box must be recognised as its model (or, for
// the boxes made to be refused, as none) and exchange reports of the sizes and ID its profile
// names.
#include "transport/device_profiles.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_models.h"
#include "tests/vm/box_descriptors.h"
#include "transport/models/model_driver.h"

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
        EXPECT_EQ(box->outputReportId, profile->driver->outputReportId);
    }
}

TEST(DeviceProfiles, EveryVirtualBoxMatchesItsOwnProfile) {
    for (const vmbox::BoxModel& box : vmbox::kModels) {
        SCOPED_TRACE(box.name);
        const DeviceProfile* matched =
            MatchDeviceProfile(box.vendorId, box.productId, box.usagePage);
        if (box.opensAs == 0) {
            EXPECT_EQ(matched, nullptr);
            continue;
        }
        ASSERT_NE(matched, nullptr);
        EXPECT_EQ(matched->model, box.opensAs);
        EXPECT_EQ(box.readLength, matched->inputReportSize);
        EXPECT_EQ(box.writeLength, matched->outputReportSize);
        // The box with two collections on one node numbers its reports to tell them apart;
        // the model's own reports go through the collection whatever its ID.
        if (box.descriptor != vmbox::kTwoCollections) {
            EXPECT_EQ(box.reportId, matched->driver->outputReportId);
        }
    }
}

}  // namespace
