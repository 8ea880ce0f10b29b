// The configuration calls on a server handle that lost its session.
#include <gtest/gtest.h>

#include <vector>

#include "qel.h"
#include "qel_server_handle.h"
#include "sts_status.h"
#include "support/settings_support.h"

TEST(ConfigCalls, AHandleWithoutSessionIsRefusedBeforeAnyFileIsTouched) {
    settings_test::InstallDir dir;
    stsp_server_handle_s handle;
    handle.storageServerName = "qel:host";
    std::vector<char> buffer(10244, 'x');
    EXPECT_EQ(stspi_ioctl(&handle, 13, buffer.data()), STS_EINVAL);
    EXPECT_EQ(buffer[0], 'x');
    char text[] = "name=qel:CURL_TIMEOUT,description=d,type=int,value=5,fixed=n;";
    EXPECT_EQ(stspi_ioctl(&handle, 14, text), STS_EINVAL);
    char message[8] = "keep";
    EXPECT_EQ(stspi_set_server_config_v11(&handle, text, message, sizeof message), STS_EINVAL);
    EXPECT_STREQ(message, "keep");
    EXPECT_FALSE(dir.exists("libstspiqel.pref"));
}
