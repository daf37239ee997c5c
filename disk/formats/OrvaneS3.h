// OrvaneS3<Base>: binds an online disk to Amazon S3. It owns the disk's
// storage request (S3 with per-path ordering of writes and deletes) and its
// helper-server request, names the metadata prefix "x-amz-meta-", and
// configures the disk once: it checks the keys and the bucket name, sets up
// both requests, selects the bucket (a 2.0 disk is the folder "name" inside
// "ov2-<md5 of the access key>-us" or "-eu"), opens the local caches and sets
// the keys up.
//
// With the service's remote signer no secret key is needed, and the bucket's
// region is read from its name instead of asked of S3.
//
// Lifetime: the destructor first stops the disk's copy workers and waits for
// every call into the disk to end, so the requests outlive their last use.
// Thread rule: SetInitialConfiguration once, before the disk is shared.
//
// Failures of SetInitialConfiguration: 33 xAlreadyConfigured; 29
// xInvalidSettingsData "Missing access key", "Missing secret key", "Access
// key too long", "Secret key too long", "Online disk name too long"; 90
// xBucketNotFound (the bucket name; the key-file failure inside when the keys
// fail); 93 xCreateCacheDirectoryFailed; storage codes.
#pragma once

#include "config/OVConfiguration.h"
#include "disk/OnlineDiskTypes.h"
#include "foundation/errors/OVException.h"
#include "net/LockingStorageRequest.h"
#include "net/RemoteRequestSigner.h"
#include "net/S3Request.h"
#include "net/S3TamberServerRequest.h"

// Longest access and secret key; longest bucket name (with the 33 characters
// that the folder and object names add it stays within 255).
inline constexpr int kMaxS3KeyLength = 100;
inline constexpr int kMaxS3BucketNameLength = 222;

template <class Base>
class OrvaneS3 : public Base {
 public:
  OrvaneS3() { this->SetRequests(&storageRequest, &helperRequest); }
  ~OrvaneS3() override {
    this->StopCopyWorkers(0);
    this->WaitUntilIdle();
  }

  void SetInitialConfiguration(BucketConfig* config, RemoteRequestSigner* signer,
                               BandwidthReporter* reporter) override {
    GlobalConfig& global = this->BeginConfiguration(config);
    const CStr accessKey = config->accessKey.GetValue();
    const CStr secretKey = config->GetSecretKey();
    const CStr bucketName = config->bucketName.GetValue();
    if (accessKey.IsEmpty()) OV_THROW(xInvalidSettingsData, "Missing access key");
    if (signer == nullptr && secretKey.IsEmpty()) OV_THROW(xInvalidSettingsData, "Missing secret key");
    if (accessKey.Len() > kMaxS3KeyLength) OV_THROW(xInvalidSettingsData, "Access key too long");
    if (secretKey.Len() > kMaxS3KeyLength) OV_THROW(xInvalidSettingsData, "Secret key too long");
    if (bucketName.Len() > kMaxS3BucketNameLength) OV_THROW(xInvalidSettingsData, "Online disk name too long");

    this->ApplyConnectionSettings(global);
    storageRequest.SetKeys(accessKey, secretKey);
    if (signer != nullptr) storageRequest.SetRequestSigner(signer);
    if (reporter != nullptr) storageRequest.SetBandwidthReporter(reporter);
    this->ApplyHelperSettings(*config, global);

    if (signer != nullptr) {
      // The service signs for us and lets us ask S3 nothing unsigned: the
      // region comes from the name.
      try {
        const int location = GetBucketLocationFromBucket(config->GetAccountType(), bucketName, accessKey);
        storageRequest.SetBucket(bucketName, location == kBucketLocationUS);
      } catch (OVException& e) {
        OV_RETHROW(e);
      }
    } else {
      this->SelectExistingBucket(bucketName);
    }
    this->FinishConfiguration(config);
  }

  const char* GetMetadataPrefix() override { return "x-amz-meta-"; }

  // The requests, for the set-up that the configuration does not carry (the
  // S3 endpoint of a private store) and for tests.
  LockingStorageRequest<S3Request>& GetStorage() { return storageRequest; }
  S3TamberServerRequest& GetHelper() { return helperRequest; }

 private:
  LockingStorageRequest<S3Request> storageRequest;
  S3TamberServerRequest helperRequest;
};
