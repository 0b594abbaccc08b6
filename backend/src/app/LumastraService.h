#pragma once

// The program itself: reads the command line, makes the settings store, sets up logging,
// creates, wires and starts every long-lived component in a fixed order, opens the HTTP
// listener, waits for a stop signal and stops everything in a fixed order in which each step is
// guarded on its own.
//
// Exit codes: 0 after a normal stop or the help text, 69 when the HTTP port cannot be bound,
// 70 for any other start failure.

#include "web/WaitingRoom.h"
#include "web/ServiceContext.h"

#include <Poco/Net/TCPServer.h>
#include <Poco/ThreadPool.h>
#include <Poco/SharedPtr.h>
#include <Poco/Util/OptionSet.h>
#include <Poco/Util/ServerApplication.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumastra {

class AppRequestHandlerFactory;
class ISwitcher;

class LumastraService : public Poco::Util::ServerApplication {
public:
    LumastraService();
    ~LumastraService() override;

    // Runs the framework over the command line. A "-p" or "--port" left without its value at the
    // end of the line is dropped first (with a warning once the log is up), since the framework
    // would refuse the whole line for it: the settings' port is used.
    int run(int argc, char** argv);
    using ServerApplication::run;

    // Reads a port option's value: a whole number from 1 to 65535 in decimal digits only. Anything
    // else gives nothing and a warning text that names the value; it is never half-read. Public
    // for its tests.
    static std::optional<uint16_t> readPortValue(const std::string& value, std::string& warning);

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    int main(const std::vector<std::string>& args) override;

private:
    void handleHelp(const std::string& name, const std::string& value);
    void handlePort(const std::string& name, const std::string& value);
    void handleConfig(const std::string& name, const std::string& value);
    void takePortValue(const std::string& value);

    void scanArguments(const std::vector<std::string>& args);
    void printHelp();
    void setupLogging(const std::string& settingsDirectory);
    void initSubsystems();
    // Binds the HTTP port and listens (nothing is served yet); throws ListenerFailure.
    void bindHttpListener(uint16_t port);
    // Serves the bound port.
    void startHttpServer();
    void stopSubsystems();

    // Declared in this order on purpose: the destructor releases them in reverse.
    std::shared_ptr<SettingsStore> settingsStore_;
    std::shared_ptr<EventBus> eventBus_;
    std::shared_ptr<DhdClient> dhdClient_;            // made once the DHD client exists
    std::shared_ptr<ISwitcher> switcher_;             // made once the OBS switcher exists
    std::shared_ptr<DirectorEngine> director_;        // made once the director engine exists
    std::shared_ptr<OscServer> oscServer_;            // made once the OSC server exists
    std::shared_ptr<ClientRegistry> clientRegistry_;  // made once the client registry exists
    // A failure to take the HTTP port: the fatal line and the exit code (69 or 70).
    struct ListenerFailure {
        int exitCode;
        std::string line;
    };

    WaitingRoom httpSocket_;  // bound early, served once the subsystems run
    uint16_t httpPort_ = 0;
    std::unique_ptr<Poco::ThreadPool> httpPool_;  // the HTTP connections' threads
    std::unique_ptr<Poco::Net::TCPServer> httpServer_;
    Poco::SharedPtr<AppRequestHandlerFactory> requestHandlerFactory_;
    std::shared_ptr<std::atomic<bool>> shuttingDown_;
    bool helpRequested_ = false;
    uint16_t portOverride_ = 0;
    std::string configPath_;
    // Warnings about the command line, logged once logging is set up.
    std::vector<std::string> optionWarnings_;
};

}  // namespace lumastra
