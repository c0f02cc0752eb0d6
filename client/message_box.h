// The one way the client's dialog shows a message box: a modal box with an OK button, titled
// with the program's name. Each front end implements it (the window shows a box, the headless
// console prints "message: <text>", tests record the texts).
#pragma once

#include <string_view>

namespace brisel {

enum class MessageIcon { None, Error };

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // Called on the dialog's thread; returns when the user has pressed OK.
    virtual void show(std::string_view text, MessageIcon icon) = 0;
};

}  // namespace brisel
