// tavosim create, installed build: the settings, account, backup, rsync, FTP and share
// files in the form the build of --build wrote them (sim/common/old_build_forms.hpp).
#include <cstdio>
#include <string>

#include "sim/common/old_build_forms.hpp"
#include "sim/tool/command.hpp"

namespace {

using namespace tavo::sim::tool;

bool make_build_forms(CreateContext &ctx)
{
    long long build;
    if (!ctx.number("build", 900, build))
        return false;
    tavo::sim::OldBuildOptions options;
    options.user_ftp_accounts = ctx.has("user-ftp-accounts");
    std::string error;
    if (tavo::sim::write_old_build_forms(ctx.root(), static_cast<int>(build), options, error))
        return true;
    fprintf(stderr, "tavosim create: %s\n", error.c_str());
    return false;
}

// After the base and storage steps, whose settings files it completes.
const CreateStepRegistrar reg{{"build-forms",
                                40,
                                {{"user-ftp-accounts", false, "",
                                  "a group \"ftp\" and a user \"anonymous\" that users made before build 230 brought them"}},
                                make_build_forms}};

}  // namespace
