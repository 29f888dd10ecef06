// Stand-ins for the commands that would act on the machine itself: first on PATH inside
// `tavosim run`, they only record how they were called, one line each, in
// ROOT/.sim/commands.log ("mount /dev/md0 /tmpRoot").
#include "sim/tool/command.hpp"

namespace {

using namespace tavo::sim::tool;

bool make_standins(CreateContext &ctx)
{
    for (const char *name : {"mount", "umount", "su"}) {
        std::string script = "#!/bin/sh\n"
                             "# Stand-in: records the call instead of acting on the machine.\n"
                             "printf '%s\\n' \"";
        script += name;
        script += " $*\" >> \"${TAVO_SYSROOT:?}/.sim/commands.log\"\n";
        if (!install_standin(ctx, name, script))
            return false;
    }
    return true;
}

const CreateStepRegistrar reg{{"standins", 90, {}, make_standins}};

}  // namespace
