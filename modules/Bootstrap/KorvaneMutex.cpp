/*
 * Takes an installation mutex at once or throws a refusal. KorvaneMutexBusyText builds the refusal
 * text, which TakeKorvaneMutexNow throws and other callers can extend with their own facts.
 */
#include "modules/Bootstrap/KorvaneMutex.h"

#include "common/Errors.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"

#include <string>

namespace korvane {

std::string KorvaneMutexBusyText(std::string_view name, std::string_view busy) {
    std::string message(busy);
    const std::optional<platform::MutexHolder> holder = platform::NamedMutex::Holder(name);
    // The holder is named only when its uid is neither 0 nor the current user's. Otherwise the
    // busy text stands alone; a holder with no known account is named by its raw uid.
    if (holder && holder->uid != 0 && holder->uid != platform::CurrentUserId()) {
        const std::optional<platform::UserAccount> account = platform::LookUpAccount(holder->uid);
        message += " Blokade trzyma proces " + std::to_string(holder->pid) + " uzytkownika " +
                   (account ? account->name : std::to_string(holder->uid)) +
                   "; zakoncz go albo uruchom komputer ponownie.";
    }
    return message;
}

platform::NamedMutex TakeKorvaneMutexNow(std::string_view name, std::string_view busy) {
    if (std::optional<platform::NamedMutex> mutex = platform::NamedMutex::TryTake(name)) return std::move(*mutex);
    throw SetupError(KorvaneMutexBusyText(name, busy));
}

}  // namespace korvane
