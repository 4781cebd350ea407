// The user actions that only open something: the description dialog of the status menu,
// the public directory pages ("Szukaj znajomego", "Katalog publiczny") and the login
// service's account pages ("Załóż nowe", "Przypomnij hasło", "Zmień hasło").
#pragma once

#include <string>

#include "session/feature.h"

// The network's web hosts, with the live network's defaults; tests and other networks
// set their own.
struct WebHosts {
    // The public directory's web pages ("/ngg/...").
    std::string directory = "https://www.gadu-gadu.pl";
    // The login service's secure web host ("/account/...").
    std::string account = "https://login.gadu-gadu.pl";
};

class UserActionsManager : public Feature {
  public:
    explicit UserActionsManager(CopyContext& copy, WebHosts hosts = {})
        : copy_(copy), hosts_(std::move(hosts)) {}

    void declare(FeatureRoutes& routes) override;

  private:
    // C(15): the host's input dialog, its text set as the description.
    void askForDescription(Connection& connection);
    void open(const std::string& url) const;

    CopyContext& copy_;
    const WebHosts hosts_;
};
