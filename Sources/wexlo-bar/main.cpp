#include "NCBarKit/App/NCBarApp.h"

extern "C" int wexlo_bar_main(int argc, char** argv) { return wexlo::NCBarApp::run(argc, argv); }

int main(int argc, char** argv) { return wexlo_bar_main(argc, argv); }
