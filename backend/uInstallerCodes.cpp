/*
 * Maps installer API codes to the Polish messages the user sees by scanning a fixed table of eight
 * code and message pairs in order. TranslateInstallerCode returns a new string holding the matched
 * message, or a copy of the caller's fallback when no code matches. Nothing is shared between
 * calls, and calls may come in any order.
 */
#include "backend/uInstallerCodes.h"

#include <array>
#include <utility>

namespace korvane {
namespace {

// Each code appears once. The codes are compared byte for byte, so "install_auth_invalid" or a
// code with surrounding blanks finds nothing and gets the fallback.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kInstallerCodes{{
    {"INSTALL_TEACHER_AUTH_INVALID",
     "Nie udało się zalogować na konto nauczyciela w tej szkole. Sprawdź login i hasło nauczyciela. Konto musi być "
     "aktywne i należeć do wybranej szkoły."},
    {kTeacherAuthRequiredCode,
     "Podaj login i hasło nauczyciela. Użyj loginu nauczyciela, a nie adresu e-mail szkoły ani PIN-u instalatora."},
    {"INSTALL_AUTH_INVALID",
     "Nie potwierdzono adresu e-mail szkoły i PIN-u instalatora. Sprawdź oba pola i ponów logowanie."},
    {"INSTALL_AUTH_REQUIRED", "Podaj klucz szkoły, aktualny adres e-mail szkoły i PIN instalatora."},
    {"INSTALL_UPGRADE_AUTH_INVALID",
     "Nieprawidłowy RSPO lub hasło szkoły/serwisowe QXV. Aktualizacja nie została rozpoczęta. Popraw dane i ponów "
     "aktualizację."},
    {"INSTALL_UPGRADE_AUTH_REQUIRED",
     "Podaj RSPO oraz hasło szkoły lub hasło serwisowe QXV. Uprawniony administrator może zatwierdzić aktualizację "
     "własnym kontem."},
    {"SRV_UNAVAILABLE",
     "Serwer szkoły jest niedostępny. Nie można teraz sprawdzić konta nauczyciela. Sprawdź, czy serwer szkoły działa, "
     "i ponów logowanie."},
    {"SRV_RESPONSE",
     "Serwer szkoły nie potwierdził konta nauczyciela. Ponów logowanie; jeśli błąd się powtarza, zgłoś go "
     "administratorowi szkoły."},
}};

}  // namespace

std::string TranslateInstallerCode(std::string_view code, std::string_view fallback) {
    // The scan stops at the first equal code. With eight entries, a linear search is enough.
    for (const auto& [known, message] : kInstallerCodes)
        if (code == known) return std::string(message);
    // An empty code matches no entry, so it also gives the fallback.
    return std::string(fallback);
}

}  // namespace korvane
