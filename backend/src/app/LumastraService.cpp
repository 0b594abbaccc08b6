#include "app/LumastraService.h"
#include "app/SettingsInForce.h"

#include "api/InstallationSettings.h"
#include "api/StreamProxy.h"
#include "api/TlsClient.h"
#include "api/UpdateService.h"
#include "core/BuildInfo.h"
#include "core/EventBus.h"
#include "core/Logging.h"
#include "core/SettingsStore.h"
#include "devices/DhdClient.h"
#include "devices/ObsSwitcher.h"
#include "director/DirectorEngine.h"
#include "osc/OscServer.h"
#include "platform/AppDataFolder.h"
#include "platform/ServiceSignals.h"
#include "web/ClientRegistry.h"
#include "web/RequestRouter.h"
#include "web/UiAuth.h"
#include "web/WorkerConnectionFactory.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Path.h>
#include <Poco/ThreadPool.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionCallback.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>

namespace lumastra {

namespace {

constexpr int kListenBacklog = 64;
constexpr int kConnectionsPerAddress = 32;

enum class Catches { Standard, Library, LibraryAndStandard };

// Runs one step of the stop sequence: what it throws (of the kinds it catches) is logged as a
// warning with the step's prefix, and the next step runs.
void guardedStep(Poco::Logger& logger, const char* prefix, Catches catches,
                 const std::function<void()>& step) {
    try {
        step();
    } catch (const Poco::Exception& e) {
        if (catches == Catches::Standard) {
            logger.warning(prefix + safeLogText(e.what()));  // the library's name only, as std::exception
        } else {
            logger.warning(prefix + safeLogText(e.displayText()));
        }
    } catch (const std::exception& e) {
        if (catches == Catches::Library) throw;
        logger.warning(prefix + safeLogText(e.what()));
    }
}

}  // namespace

LumastraService::LumastraService() : shuttingDown_(std::make_shared<std::atomic<bool>>(false)) {}

LumastraService::~LumastraService() = default;

void LumastraService::initialize(Poco::Util::Application& self) {
    ServerApplication::initialize(self);
}

void LumastraService::uninitialize() {
    ServerApplication::uninitialize();
}

// ---------------------------------------------------------------------------------------------
// Options

void LumastraService::defineOptions(Poco::Util::OptionSet& options) {
    ServerApplication::defineOptions(options);
    using Poco::Util::Option;
    using Poco::Util::OptionCallback;
    options.addOption(Option("help", "h", "Display help information")
                          .required(false)
                          .repeatable(false)
                          .callback(OptionCallback<LumastraService>(this, &LumastraService::handleHelp)));
    // Port and settings file may be given more than once: the last one wins.
    options.addOption(Option("port", "p", "Override HTTP listening port")
                          .required(false)
                          .repeatable(true)
                          .argument("PORT")
                          .callback(OptionCallback<LumastraService>(this, &LumastraService::handlePort)));
    options.addOption(Option("config", "c", "Use this settings file instead of the service's own (testing)")
                          .required(false)
                          .repeatable(true)
                          .argument("FILE")
                          .callback(OptionCallback<LumastraService>(this, &LumastraService::handleConfig)));
}

void LumastraService::handleHelp(const std::string&, const std::string&) {
    helpRequested_ = true;
    stopOptionsProcessing();
}

void LumastraService::handlePort(const std::string&, const std::string& value) {
    takePortValue(value);
}

void LumastraService::handleConfig(const std::string&, const std::string& value) {
    configPath_ = value;
}

void LumastraService::takePortValue(const std::string& value) {
    std::string warning;
    if (auto port = readPortValue(value, warning)) {
        portOverride_ = *port;
    } else {
        optionWarnings_.push_back(warning);
    }
}

std::optional<uint16_t> LumastraService::readPortValue(const std::string& value, std::string& warning) {
    // Digits only and never cut to 16 bits: "19802x" or 70000 would quietly become another port.
    unsigned number = 0;
    bool whole = !value.empty();
    for (const char c : value) {
        if (c < '0' || c > '9') {
            whole = false;
            break;
        }
        number = std::min(number * 10 + static_cast<unsigned>(c - '0'), 65536u);  // 65536: too large
    }
    if (whole && number >= 1 && number <= 65535) return static_cast<uint16_t>(number);
    warning = "Ignoring HTTP port \"" + safeLogText(value) + "\": a port is a whole number from 1 to 65535";
    return std::nullopt;
}

int LumastraService::run(int argc, char** argv) {
    // Walk the line as the framework pairs options with their values, to find a port option
    // left without one at the end. "--" ends the options.
    const auto isPortWord = [](const std::string& a) { return a == "-p" || a == "--port"; };
    const auto takesValue = [&](const std::string& a) {
        return isPortWord(a) || a == "-c" || a == "--config";
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        if (i == argc - 1 && isPortWord(arg)) {
            optionWarnings_.push_back("Ignoring " + arg + " without a port: the settings' port is used");
            return ServerApplication::run(argc - 1, argv);
        }
        if (takesValue(arg)) ++i;
    }
    return ServerApplication::run(argc, argv);
}

// The framework reads "-p 9000" and "--port=9000" itself; this scan covers what it leaves over.
// A value is not skipped: it is examined as an argument of its own.
void LumastraService::scanArguments(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool hasNext = i + 1 < args.size();
        if ((args[i] == "-p" || args[i] == "--port") && hasNext) takePortValue(args[i + 1]);
        if ((args[i] == "-c" || args[i] == "--config") && hasNext) configPath_ = args[i + 1];
    }
}

void LumastraService::printHelp() {
    Poco::Util::HelpFormatter help(options());
    help.setCommand(commandName());
    help.setUsage("OPTIONS");
    help.setHeader("Quenfeld Lumastra - Automated Camera Director for Radio & Podcasts");
    help.format(std::cout);
}

// ---------------------------------------------------------------------------------------------
// Start, wait, stop

int LumastraService::main(const std::vector<std::string>& args) {
    scanArguments(args);
    if (helpRequested_) {
        printHelp();
        return EXIT_OK;
    }

    settingsStore_ = std::make_shared<SettingsStore>(configPath_);
    setupLogging(settingsStore_->configDirectory());
    logger().information("Starting " + std::string(buildinfo::kServiceName) + " service v" +
                         std::string(buildinfo::kVersion));
    for (const std::string& warning : optionWarnings_)
        logger().warning(warning);

    try {
        initSubsystems();
    } catch (const ListenerFailure& failure) {
        logger().fatal(failure.line);
        stopSubsystems();
        return failure.exitCode;
    } catch (const Poco::Exception& e) {
        logger().fatal("Starting subsystems failed: " + safeLogText(e.displayText()));
        stopSubsystems();
        return EXIT_SOFTWARE;
    } catch (const std::exception& e) {
        logger().fatal("Starting subsystems failed: " + safeLogText(e.what()));
        stopSubsystems();
        return EXIT_SOFTWARE;
    }

    try {
        startHttpServer();
    } catch (const Poco::Exception& e) {
        logger().fatal("Exception starting HTTP server: " + safeLogText(e.displayText()));
        stopSubsystems();
        return EXIT_SOFTWARE;
    } catch (const std::exception& e) {
        // Also through the stop sequence, so that nothing started so far is left running.
        logger().fatal("Exception starting HTTP server: " + safeLogText(e.what()));
        stopSubsystems();
        return EXIT_SOFTWARE;
    }

    // The stop signals were blocked before any thread started (see main.cpp): every one of
    // them ends up here, and none can end the process half-way.
    waitForStopSignal();

    logger().information("Shutting down Quenfeld Lumastra...");
    stopSubsystems();
    logger().information("Quenfeld Lumastra shutdown complete.");
    return EXIT_OK;
}

void LumastraService::setupLogging(const std::string& settingsDirectory) {
    const bool interactive = !config().getBool("application.runAsService", false) &&
                             !config().getBool("application.runAsDaemon", false);
    lumastra::setupLogging(settingsDirectory, interactive);
}

void LumastraService::initSubsystems() {
    // 1-2. Settings.
    settingsStore_->load();
    logger().information("Settings directory: " + safeLogText(settingsStore_->configDirectory()));

    // The HTTP port is taken before any device is touched: a second instance ends here, before it
    // could connect to the mixer or the console (let alone cut).
    bindHttpListener(portOverride_ != 0 ? portOverride_ : settingsStore_->httpPort());

    // 3. UI authentication: the password record and the stored sessions from the settings folder.
    initUiAuth(Poco::Path(settingsStore_->configDirectory(), "ui_password.dat").toString());

    // 4. Event bus.
    eventBus_ = std::make_shared<EventBus>();

    // 5. Client registry: every change of the client list goes to the open event streams as the
    //    "clients" event.
    clientRegistry_ = std::make_shared<ClientRegistry>([bus = eventBus_](const ClientSnapshot& snapshot) {
        Poco::JSON::Object::Ptr event = clientsJson(snapshot);
        event->set("type", "clients");
        std::ostringstream text;
        event->stringify(text, 0);
        bus->publish(text.str());
    });

    // 6. DHD client from the DHD settings (host, port, token). It starts nothing: its thread runs
    //    once the director configures it, and only while the link is enabled.
    {
        const DhdConfig dhd = settingsStore_->dhd();
        dhdClient_ = std::make_shared<DhdClient>(dhd.host, dhd.port, dhd.token);
    }

    // 7. OBS switcher from the switcher settings, started at once (whatever "activeType" holds:
    //    OBS Studio is the one mixer there is).
    {
        const SwitcherConfig switcher = settingsStore_->switcher();
        switcher_ = std::make_shared<ObsSwitcher>(switcher.obsHost, switcher.obsPort, switcher.obsPassword);
        switcher_->start();
    }

    // 8. Director engine (settings store, event bus, DHD client).
    director_ = std::make_shared<DirectorEngine>(settingsStore_, eventBus_, dhdClient_);
    // 9. Its video mixer, when there is one.
    if (switcher_) director_->setSwitcher(switcher_);
    // 10. The DHD client takes its host, port, token and enabled state from the settings.
    director_->reconfigureDhd();
    // 11. The PTZ camera clients, from the settings as loaded.
    director_->reloadPtzClients();
    // 12. The BrightSign worker, then the director thread.
    director_->start();

    // 13. OSC server (settings store, director); it listens only when the settings enable it.
    oscServer_ = std::make_shared<OscServer>(settingsStore_, director_);
    oscServer_->applySettings();

    // The maker's update server as this installation names it; installers go to the common
    // application-data folder.
    configureUpdater(UpdaterConfig{loadInstallationSettings(settingsStore_->configDirectory()).updateServer,
                                   settingsFolder()});
}

void LumastraService::bindHttpListener(uint16_t port) {
    try {
        // Poco's ServerSocket(address, backlog) also sets SO_REUSEPORT, which would let a second
        // instance share the port; bind with address reuse only.
        httpSocket_.bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), port), true, false);
        httpSocket_.listen(kListenBacklog);
        httpPort_ = port;
    } catch (const Poco::Net::NetException& e) {
        throw ListenerFailure{EXIT_UNAVAILABLE, "Failed to bind HTTP server on port " + std::to_string(port) +
                                                    ": " + safeLogText(e.displayText())};
    } catch (const Poco::Exception& e) {
        throw ListenerFailure{EXIT_SOFTWARE, "Exception starting HTTP server: " + safeLogText(e.displayText())};
    }
}

void LumastraService::startHttpServer() {
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxQueued(100);
    params->setMaxThreads(64);
    params->setKeepAlive(true);
    params->setKeepAliveTimeout(Poco::Timespan(5, 0));
    params->setTimeout(Poco::Timespan(15, 0));
    // The server's stop wakes only one of the connection threads that wait for work; the others
    // see the stop when their idle wait ends. After a burst of connections has gone, several
    // wait: keep that wait short, or the stop lasts the whole idle time (10 s by default).
    params->setThreadIdleTime(Poco::Timespan(0, 200000));

    const ServiceContext context{settingsStore_, eventBus_,       director_,    dhdClient_,
                                 oscServer_,     clientRegistry_, shuttingDown_,
                                 settingsInForce(director_, oscServer_, shuttingDown_), nullptr};
    requestHandlerFactory_ = new AppRequestHandlerFactory(context);

    Poco::SharedPtr<WorkerConnectionFactory> connections =
        new WorkerConnectionFactory(params, requestHandlerFactory_, shuttingDown_);
    // Every remote address is counted from accept; one at its limit is refused there at once.
    httpSocket_.setLimits(std::make_shared<AddressLimits>(kConnectionsPerAddress));
    // Requests wait for a worker in the waiting room, where some workers are kept for this
    // computer and each other computer has its share.
    httpSocket_.setWorkers(params->getMaxThreads());
    // A pool of the server's own: no other user of a shared pool can take the threads it counts on.
    httpPool_ = std::make_unique<Poco::ThreadPool>(2, WaitingRoom::threadPoolCapacity(params->getMaxThreads()));
    httpServer_ = std::make_unique<Poco::Net::TCPServer>(connections, *httpPool_, httpSocket_, params);
    httpServer_->start();
    logger().information("Web UI available at http://localhost:" + std::to_string(httpPort_));
}

void LumastraService::stopSubsystems() {
    Poco::Logger& log = logger();
    // From now on the router refuses every request but GET, HEAD and OPTIONS.
    shuttingDown_->exchange(true);

    // 1. The stream proxy's transfers fail at once instead of holding their workers.
    guardedStep(log, "Error aborting proxy streams: ", Catches::Standard, [] { abortStreamProxySessions(); });

    // 2. Stop accepting, then let every open connection abort its socket.
    const bool hadServer = httpServer_ != nullptr;
    if (httpServer_) {
        guardedStep(log, "Error stopping HTTP server: ", Catches::LibraryAndStandard, [&] {
            httpServer_->stop();
            if (requestHandlerFactory_) requestHandlerFactory_->notifyServerStopped(true);
            // Connections still waiting for their request head go with the listening socket.
            httpSocket_.close();
        });
    }

    // 3. Unguarded on purpose: nothing here is expected to throw.
    httpServer_.reset();

    // 4. Release the request-handler factory.
    if (hadServer && requestHandlerFactory_) {
        guardedStep(log, "Error releasing HTTP server: ", Catches::LibraryAndStandard,
                    [&] { requestHandlerFactory_ = nullptr; });
    }

    // 5. The OSC server's socket and threads.
    if (oscServer_) {
        guardedStep(log, "Error stopping OSC: ", Catches::LibraryAndStandard, [&] { oscServer_->shutdown(); });
    }

    // 6. Close the event bus: every waiting reader wakes.
    if (eventBus_) {
        guardedStep(log, "Error closing event bus: ", Catches::LibraryAndStandard,
                    [&] { eventBus_->closeAll(); });
    }

    // 7. The director thread, the BrightSign worker, then the switcher the director holds.
    if (director_) {
        guardedStep(log, "Error stopping director engine: ", Catches::LibraryAndStandard,
                    [&] { director_->stop(); });
    }

    // 8. Stop the switcher through the service's own handle (the director stopped the one it holds).
    if (switcher_) {
        guardedStep(log, "Error disconnecting switcher: ", Catches::LibraryAndStandard,
                    [&] { switcher_->stop(); });
    }

    // 9. Shut the DHD client down: its thread ends and later reconfigurations do nothing.
    if (dhdClient_) {
        guardedStep(log, "Error stopping DHD client: ", Catches::LibraryAndStandard,
                    [&] { dhdClient_->shutdown(); });
    }

    // 10. A download in progress is cancelled and the update worker joined.
    guardedStep(log, "Error stopping update worker: ", Catches::Standard, [] { stopUpdateWorker(); });

    // 11. Join every thread of the HTTP connections' pool and of the default pool.
    guardedStep(log, "Error joining thread pool: ", Catches::LibraryAndStandard, [&] {
        if (httpPool_) httpPool_->joinAll();
        Poco::ThreadPool::defaultPool().joinAll();
    });

    // 12. No login attempt can come any more: the failed-login lines held back are written.
    guardedStep(log, "Error writing held-back login failures: ", Catches::LibraryAndStandard,
                [] { processLoginThrottle().writeHeldBackFailures(); });

    // 13. Last: the shared TLS client context, once nothing can open a TLS connection any more.
    guardedStep(log, "Error shutting down TLS: ", Catches::Library, [] { releaseTlsClientContext(); });
}

}  // namespace lumastra
