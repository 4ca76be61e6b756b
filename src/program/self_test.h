#pragma once
// The built-in check run by "--self-test": exercises the pieces the product depends on most, in a
// temporary data folder of its own, without windows, hotkeys or network.
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/credentials.h"
#include "platform/platform.h"

namespace tovren::program {

// Makes the credential protector the check uses, keeping any key it needs inside `temp_data_dir` so that
// nothing outside the temporary folder is touched.
using SelfTestProtectorFactory =
    std::function<std::shared_ptr<platform::CredentialProtector>(const std::filesystem::path& temp_data_dir)>;

// Makes the platform services for the loopback-server check (its credentials are replaced by the
// protector above).
using SelfTestPlatformFactory = std::function<std::shared_ptr<platform::Platform>()>;

// Prints the PASSED line on standard output on success. Throws Error with the first failure's message.
void run_self_test(const SelfTestProtectorFactory& make_protector, const SelfTestPlatformFactory& make_platform);

}  // namespace tovren::program
