#pragma once
// Widget tests share one QApplication on the offscreen platform.
void EnsureWidgetApplication();
