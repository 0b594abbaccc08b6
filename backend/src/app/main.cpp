#include "app/LumastraService.h"
#include "core/Logging.h"
#include "platform/ServiceSignals.h"

#include <Poco/Exception.h>
#include <Poco/Util/Application.h>

#include <iostream>

int main(int argc, char** argv) {
    using Poco::Util::Application;
    try {
        // Before anything can start a thread: threads inherit the blocked set, so every stop
        // signal reaches the service's own wait and runs the full stop sequence.
        lumastra::blockStopSignals();

        lumastra::LumastraService service;
        const int rc = service.run(argc, argv);
        // On Unix the framework ends a failed option processing with its configuration error
        // code; the service's start failures are all 70.
        return rc == Application::EXIT_CONFIG ? Application::EXIT_SOFTWARE : rc;
    } catch (const Poco::Exception& e) {
        std::cerr << lumastra::safeLogText(e.displayText()) << std::endl;
        return Application::EXIT_SOFTWARE;
    } catch (const std::exception& e) {
        std::cerr << lumastra::safeLogText(e.what()) << std::endl;
        return Application::EXIT_SOFTWARE;
    }
}
