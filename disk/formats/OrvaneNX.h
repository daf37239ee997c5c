// OrvaneNX<Base>: binds an online disk to Nimbox, the vendor's object
// storage ("nxov2-us-<name>" or "nxov2-eu-<name>", one container per disk).
// It owns the disk's storage request (Nimbox, with per-path ordering of
// writes and deletes) and its helper-server request (which also makes the
// disk's copies), names the metadata prefix "X-Object-Meta-", and configures
// the disk once. The disk's "accessKey" holds the storage location and the
// account's login ticket is the access token; a renewed ticket becomes the
// new token. Over the vendor's internal network ("useLorvex") resumed and
// delta uploads are switched off.
//
// Lifetime: the destructor first stops the disk's copy workers and waits for
// every call into the disk to end, so the requests outlive their last use.
// Thread rule: SetInitialConfiguration once, before the disk is shared;
// Reconfigure and UpdateLoginTicket while it is in use.
//
// Failures of SetInitialConfiguration: 33 xAlreadyConfigured; 29
// xInvalidSettingsData "Missing Access Key", "Missing Login Ticket"; 90
// xBucketNotFound (the container name; the key-file failure inside when the
// keys fail); 93 xCreateCacheDirectoryFailed; storage codes.
#pragma once

#include "config/OVConfiguration.h"
#include "foundation/errors/OVException.h"
#include "net/LockingStorageRequest.h"
#include "net/NXRequest.h"
#include "net/NXTamberServerRequest.h"

template <class Base>
class OrvaneNX : public Base {
 public:
  OrvaneNX() { this->SetRequests(&storageRequest, &helperRequest); }
  ~OrvaneNX() override {
    this->StopCopyWorkers(0);
    this->WaitUntilIdle();
  }

  // The remote signer is not used: Nimbox requests carry a token.
  void SetInitialConfiguration(BucketConfig* config, RemoteRequestSigner* signer,
                               BandwidthReporter* reporter) override {
    (void)signer;
    GlobalConfig& global = this->BeginConfiguration(config);
    if (config->accessKey.GetValue().IsEmpty()) OV_THROW(xInvalidSettingsData, "Missing Access Key");
    if (global.loginTicket.GetValue().IsEmpty()) OV_THROW(xInvalidSettingsData, "Missing Login Ticket");

    this->ApplyConnectionSettings(global);
    ApplyStorageInfo(config, global);
    if (reporter != nullptr) storageRequest.SetBandwidthReporter(reporter);
    this->ApplyHelperSettings(*config, global);
    this->SelectExistingBucket(config->bucketName.GetValue());
    this->FinishConfiguration(config);
  }

  // The inherited update, then a change of "useLorvex" reaches the storage.
  int Reconfigure(BucketConfig* config) override {
    const int result = Base::Reconfigure(config);
    GlobalConfig* global = config->GetOwner();
    if (global != nullptr && global->useLorvex.IsModified()) ApplyStorageInfo(config, *global);
    return result;
  }

  // A renewed ticket is also the new access token.
  void UpdateLoginTicket() override {
    Base::UpdateLoginTicket();
    if (this->bucketConfig != nullptr && this->bucketConfig->GetOwner() != nullptr) {
      ApplyStorageInfo(this->bucketConfig, *this->bucketConfig->GetOwner());
    }
  }

  const char* GetMetadataPrefix() override { return "X-Object-Meta-"; }

  LockingStorageRequest<NXRequest>& GetStorage() { return storageRequest; }
  NXTamberServerRequest& GetHelper() { return helperRequest; }

 private:
  void ApplyStorageInfo(BucketConfig* config, const GlobalConfig& global) {
    const bool lorvex = global.useLorvex.GetValue();
    storageRequest.SetStorageInfo(config->accessKey.GetValue(), global.loginTicket.GetValue(), lorvex);
    if (lorvex) {
      // The helper server cannot reach storage over the internal network.
      config->uploadResume.SetValue(false);
      config->deltaUpdates.SetValue(false);
    }
  }

  LockingStorageRequest<NXRequest> storageRequest;
  NXTamberServerRequest helperRequest;
};
