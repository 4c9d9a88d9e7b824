#pragma once
// What the setup window shows, as plain data: every control's visibility,
// enabled state, caption and colour, the memo lines, the hidden selectors
// and the timers. The rules write it; the Qt form only copies it onto its
// widgets, so the rules are tested without a display.
#include "common/SecretText.h"
#include "window/uSetupComponents.h"

#include <string>
#include <vector>

namespace korvane {

enum class TTextColor { Normal, Green, DarkRed };

struct TControl {
    bool visible = true;
    bool enabled = true;
    std::string caption;  // caption, or the text of an edit
    std::string hint;
    TTextColor color = TTextColor::Normal;
};

enum class TFocusTarget { None, Code, Login, Secret, ServerConfirm, InstallButton };
enum class TCaret { Top, End };

// The memo as lines (the original control's Lines); the text joins them by CR LF.
struct TMemo {
    std::vector<std::string> lines;
    TTextColor color = TTextColor::Normal;
    TCaret caret = TCaret::Top;
    // Counts the requests to move the caret: the form moves it only when
    // this changed, so a refresh keeps the person's place and selection.
    unsigned caretMoves = 0;

    void MoveCaret(TCaret where) {
        caret = where;
        ++caretMoves;
    }
    std::string Text() const;
    void SetText(std::string_view text);  // split at CR LF (a lone LF too)
    void Add(std::string_view line);      // may itself hold several lines
};

// Everything the window shows; a copy of it (a snapshot of a demo step)
// carries no secret.
struct TSetupViewShown {
    std::string caption;  // window caption

    // left column
    TControl brand, mapCaption, mapStatus, mapDetail;
    // top
    TControl heading, notice, setupUpdateButton;
    // work area
    TControl releaseValue, introChannelLabel;
    TControl authGroup, code, codeLabel, authLogin, authLoginLabel, authSecret, authSecretLabel, revealCredentials;
    bool credentialsRevealed = false;  // the eye button is held
    TControl accessStatus;
    TMemo memo;
    TControl resultMemo, copyMemoButton;
    TControl recoverCheck;
    bool recoverChecked = false;
    TControl upgradeButton, returnButton, onyxUpdateButton;
    TControl programs;
    TProgramList programList;
    int programIndex = -1;  // the selected line
    TControl launchButton, onyxButton;
    TControl serverChoice, serverMeaning, serverWarning, serverAdvice, serverConfirm, preflightMemo;
    bool serverConfirmChecked = false;
    // bottom bar
    TControl closeButton, serverContinue, installButton, progressCaption, installProgress;
    bool progressError = false;
    bool progressMarquee = false;
    bool serverContinueDefault = false;  // else the main button is the default one

    // hidden selectors
    int mode = 0;      // 0 school server, 1 station
    int authMode = 0;  // 0 first installation, 1 teacher, 2 recovery
    int channel = 1;   // 0 BETA, 1 STABLE
    int introChannel = 1;

    bool progressTimer = false;
    bool connectionRetry = false;
    bool programSyncRetry = false;

    bool leftColumnShown = true;  // the form tells whether the map column fits
    TFocusTarget focus = TFocusTarget::None;  // consumed by the form
};

struct TSetupView : TSetupViewShown {
    SecretText secret;  // the text of authSecret (its caption stays empty)
};

}  // namespace korvane
