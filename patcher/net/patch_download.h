// Pieces of the patch download (PatchServerAccess_c::GetPatches) that stand on
// their own: how a file that no server delivered is told, the drive of the
// disk space check and the space it asks for.
//
// Functions only; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "patcher/net/server_failover.h"

// The download's failover: two attempts per server, the server that
// delivered a file is asked first for the next, and the texts (cause table
// by socket error included) of a file no server delivered.
ServerFailover_c::Policy_t DownloadFailover();

// The drive whose free space is checked: the working folder up to and
// including its ":\" when it has one (a Windows path), else the working
// folder itself with a trailing "/" (the file system that holds it).
std::string DownloadDrive(const std::string& a_sWorkingFolder);

// The disk-space question for `a_nNeeded` bytes with `a_nFree` bytes free.
std::string DiskSpaceQuestion(std::uint64_t a_nNeeded, std::uint64_t a_nFree, const std::string& a_sDrive);
