#include "CommandLine.h"
#include "NCBarKit/App/NCBarApp.h"

extern "C" int wexlo_bar_main(int argc, char** argv) {
    if (const auto status = wexlo::answerCommandLine(argc, argv, stdout, stderr)) return *status;
    return wexlo::NCBarApp::run(argc, argv);
}

int main(int argc, char** argv) { return wexlo_bar_main(argc, argv); }
