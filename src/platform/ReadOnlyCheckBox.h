#pragma once

#include <QCheckBox>

// A check box for what only the device may say (an input's state): it takes
// the focus and tells a screen reader its state like any check box, marked
// read-only and without a toggle action, and a click or the space bar
// leaves it as it is. Only showState() changes it.
class ReadOnlyCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit ReadOnlyCheckBox(QWidget* parent = nullptr);

    // Qt::PartiallyChecked shows that the device has not said.
    void showState(Qt::CheckState state);

protected:
    void nextCheckState() override { } // a click or the space bar changes nothing

private:
    void keepShown();

    Qt::CheckState m_shown = Qt::Unchecked;
};
