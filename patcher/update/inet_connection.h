// InetConnection_c: the patcher's connection to its patch servers as the
// program holds it: the network work of PatchServerAccess_c
// (patcher/net/patch_server_access.h) together with the two workflows that
// also need the integrity checks:
//  - VerifyPatchSet proves a patch set genuine once its files lie in
//    "Patches\" (patcher/integrity/patch_set_verification.h): the worker's
//    signature job checks the signature of its checksum list under
//    "cd_image\data\launcher\varnok.pub", the list must name exactly the
//    set's RTP and RES files, and each must match its digest. It shows the
//    message of the first failure and deletes the file at fault (the list,
//    or the file whose digest differs); a list whose signature fails goes
//    with its signature, so that the next run fetches both. GetPatches calls
//    it for every set, downloaded or found locally;
//  - Maintain fetches damaged or missing installation files again from the
//    servers' maintenance folders (patcher/integrity/maintenance.h), through
//    the same failover policy as the download (server_failover.h); a file
//    asked for by a key of a digest's form must match that digest before it
//    replaces anything. It looks the servers up over the network even in
//    local mode (patch sets in "Patches\"), which otherwise stays as it is.
//
// Ownership, threads and errors as for PatchServerAccess_c: one object per
// run, user-interface thread only, results as bool after the user has been
// told.
#pragma once

#include <string>

#include "patcher/net/patch_server_access.h"

class InetConnection_c : public PatchServerAccess_c {
 public:
  // Runs maintenance for the maintenance argument (the version, then
  // anything after a space). True when every requested file is in place.
  bool Maintain(const std::string& a_sArgument);

 protected:
  bool VerifyPatchSet(const std::string& a_sPatch) override;
};
