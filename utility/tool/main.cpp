#include <QCoreApplication>
#include <iostream>

#include "utility/tool/tool.h"

int main(int argc, char** argv) {
    // Qt's serial port wants an application object; no window is ever made.
    QCoreApplication app(argc, argv);
    kqr::tool::Environment env;
    env.out = &std::cout;
    env.err = &std::cerr;
    return kqr::tool::run_tool(std::vector<std::string>(argv + 1, argv + argc), env);
}
