#pragma once
// The built-in check run by "--self-test": exercises the pieces the product depends on most, in a
// temporary data folder of its own, without windows, hotkeys or network.
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/credentials.h"

namespace tovren::app_core {

// Makes the credential protector the check uses, keeping any key it needs inside `temp_data_dir` so that
// nothing outside the temporary folder is touched.
using SelfTestProtectorFactory =
    std::function<std::shared_ptr<platform::CredentialProtector>(const std::filesystem::path& temp_data_dir)>;

// Prints the PASSED line on standard output on success. Throws Error with the first failure's message.
void run_self_test(const SelfTestProtectorFactory& make_protector);

}  // namespace tovren::app_core
