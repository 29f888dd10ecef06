// Stand-ins for the commands that would act on the machine itself: first on PATH inside
// `tavosim run`, they only record how they were called, one line each, in
// ROOT/.sim/commands.log ("mount /dev/md0 /tmpRoot").
#include <cstdio>

#include "sim/common/appliance_programs.hpp"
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

// The appliance's own programs that signal daemons, run the rsync service and send mail
// (appliance_programs.hpp): under the root, recording instead of acting.
bool make_service_programs(CreateContext &ctx)
{
    if (tavo::sim::install_service_programs(ctx.root()))
        return true;
    fprintf(stderr, "tavosim create: cannot write the service stand-ins\n");
    return false;
}

const CreateStepRegistrar service_reg{{"service-programs", 91, {}, make_service_programs}};

}  // namespace
