#pragma once
// The school server program's configuration "KorvaneSRV.ini", written once,
// and the loopback client files of the programs installed beside it.
#include "modules/School/KorvaneSchoolPlan.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// The lines added to what database provisioning staged. The gateway key is
// written only protected for this machine.
std::string GetSetupSrvIniAddition(const KorvaneVerifiedBootstrap& bootstrap, std::string_view centralHost);

// Writes root/KorvaneSRV/KorvaneSRV.ini when it does not exist: the staged
// text, then the addition, with the staged file's mode. True when written.
bool WriteSetupSrvIni(const KorvaneSchoolPlan& plan, std::string_view centralHost);

// For KorvaneADM, KorvaneTCR and KorvaneTMS of the plan: "<id>.ini" (and
// "Korvane_TMS.ini" for TMS) in the program folder, each only when missing,
// pointing the program at the server's HTTP port on 127.0.0.1.
void WriteSetupLoopbackClients(const KorvaneSchoolPlan& plan);

}  // namespace korvane
