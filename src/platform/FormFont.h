#pragma once

class QWidget;

// The form is laid out for an 11 px "MS Sans Serif". Gives `form` that font,
// or the closest installed sans, and widens each label to its caption so that
// a wider font never clips one; `statusLine` keeps the system's own font.
void applyFormFont(QWidget* form, QWidget* statusLine);
