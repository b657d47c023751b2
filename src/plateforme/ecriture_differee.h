#pragma once
// Files written off the caller's thread, for records rewritten whole on every
// change by threads that must not wait for the disk (the main thread among
// them). The caller serialises while it holds its record's lock and hands the
// bytes over here; one writer thread, "ecriture", lands them with the atomic
// writer. For each path the newest content handed over is always the last one
// written; a content still waiting when a newer one comes is skipped.
//
// Any thread may call these functions. At process exit the contents still
// waiting are written first (for at most a few seconds).
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace kaldo {

// Hands `octets` over for `cible`. `echec` runs on the writer thread with the
// writer's error text when that write fails (it is dropped when the content
// is skipped). When the writer thread cannot be started, the write happens
// here and now.
void fichier_ecrire_differe(const std::filesystem::path& cible, std::string octets,
                            std::function<void(const std::string& erreur)> echec);

// Returns once every content handed over before the call is written or has
// failed.
void fichiers_differes_attendre();

// Lands what is still waiting before the process ends: returns once every
// content handed over before the call is written or has failed, or once
// `limite` has passed. True when nothing is left waiting. For the endings of
// the process, which must not hang on a disk that no longer answers.
bool fichiers_differes_vider(std::chrono::milliseconds limite);

}  // namespace kaldo
