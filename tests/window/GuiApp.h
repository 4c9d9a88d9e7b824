#pragma once
// Text painting needs a QGuiApplication; tests share one, created on first
// use on the offscreen platform (no display needed).
void EnsureGuiApplication();
