#pragma once
// Keeps what is typed into a masked field away from assistive technology.
//
// Qt 6.4's line edit tells assistive technology of every edit with the text
// inserted or removed, in Password mode too, and a screen reader speaks it:
// a blind operator, and anyone in earshot, would hear the password. The
// field's own accessible text is masked already; only those events carry
// the characters. So a filter sits between Qt and the screen reader's
// bridge and hands on such events of a masked field with the mask in place
// of each character (nothing at all for a field that echoes nothing). The
// field itself stays an ordinary QLineEdit: typing, paste, undo and input
// methods work as everywhere else.

namespace MaskedText {

// Puts the filter in place; again if someone else has taken its place since.
void hideFromAssistiveTechnology();

} // namespace MaskedText
