// ECDSA keys and signatures over OpenSSL 3's provider interfaces: keys are
// built with EVP_PKEY_fromdata, signatures made with EVP_PKEY_sign and
// checked with EVP_PKEY_verify without a digest, so the caller's bytes are
// the digest. The point arithmetic (public key from private key, parsing a
// public point) uses EC_GROUP / EC_POINT / BIGNUM.
#include "foundation/security/ECCKeyManager.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"

namespace {

// Owners of the libcrypto objects, so every early return frees them.
struct GroupFree { void operator()(EC_GROUP* p) const { EC_GROUP_free(p); } };
struct PointFree { void operator()(EC_POINT* p) const { EC_POINT_free(p); } };
struct BNFree { void operator()(BIGNUM* p) const { BN_clear_free(p); } };
struct BNCtxFree { void operator()(BN_CTX* p) const { BN_CTX_free(p); } };
struct PKeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PKeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
struct OpenSSLStringFree { void operator()(char* p) const { OPENSSL_free(p); } };

using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;
using BNCtxPtr = std::unique_ptr<BN_CTX, BNCtxFree>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;
using OpenSSLStringPtr = std::unique_ptr<char, OpenSSLStringFree>;

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True for a non-empty text of hexadecimal digits only. BN_hex2bn alone
// would take "12zz" as 0x12 and "-12" as a negative number.
bool IsHexText(const char* text) {
    if (text == nullptr || *text == 0) return false;
    for (const char* p = text; *p != 0; ++p)
        if (!IsHexDigit(*p)) return false;
    return true;
}

// The private scalar of a key text on its curve, reduced modulo the group
// order. A text written with too few digits lands on a smaller curve with a
// scalar wider than that curve's order; reducing it keeps the signature
// consistent with the public key derived from the same text (G * k equals
// G * (k mod n)), where libcrypto's constant-time signing expects a scalar
// below the order. Null for a text that is not hexadecimal and for a scalar
// that is 0 modulo the order, which is no key at all.
BIGNUM* ParsePrivateScalar(const char* privateKey, const EC_GROUP* group, BN_CTX* ctx) {
    if (!IsHexText(privateKey)) return nullptr;
    BIGNUM* parsed = nullptr;
    if (BN_hex2bn(&parsed, privateKey) != static_cast<int>(std::strlen(privateKey))) {
        BN_clear_free(parsed);
        return nullptr;
    }
    BNPtr value(parsed);
    BNPtr scalar(BN_secure_new());
    if (scalar == nullptr) return nullptr;
    if (BN_nnmod(scalar.get(), value.get(), EC_GROUP_get0_order(group), ctx) != 1 || BN_is_zero(scalar.get()))
        return nullptr;
    return scalar.release();
}

// The curve's short name as the EC key manager of the default provider
// knows it ("prime256v1", "secp128r1", ...).
const char* CurveName(const EC_GROUP* group) { return OBJ_nid2sn(EC_GROUP_get_curve_name(group)); }

// Signing and verification context of a key built from parameters;
// selection is EVP_PKEY_KEYPAIR or EVP_PKEY_PUBLIC_KEY.
PKeyPtr KeyFromParams(const OSSL_PARAM* params, int selection) {
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, const_cast<OSSL_PARAM*>(params)) != 1) return nullptr;
    return PKeyPtr(key);
}

std::vector<unsigned char> PointBytes(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx) {
    std::vector<unsigned char> bytes;
    size_t size = EC_POINT_point2oct(group, point, POINT_CONVERSION_COMPRESSED, nullptr, 0, ctx);
    if (size == 0) return bytes;
    bytes.resize(size);
    if (EC_POINT_point2oct(group, point, POINT_CONVERSION_COMPRESSED, bytes.data(), size, ctx) != size) bytes.clear();
    return bytes;
}

}  // namespace

// ---- Free functions --------------------------------------------------------

int ECCCurveForKeyBits(int bits) {
    if (bits == 192) return NID_X9_62_prime192v1;  // 409
    if (bits == 256) return NID_X9_62_prime256v1;  // 415
    return NID_secp128r1;                          // 706
}

EC_GROUP* ECCCreateGroup(int bits) { return EC_GROUP_new_by_curve_name(ECCCurveForKeyBits(bits)); }

int ECCPublicKeyBits(const char* publicKey) {
    if (publicKey == nullptr) publicKey = "";
    int length = static_cast<int>(std::strlen(publicKey));
    if (std::strncmp(publicKey, "04", 2) == 0) return 2 * length - 4;
    return 4 * length - 8;
}

int ECCPrivateKeyBits(const char* privateKey) {
    if (privateKey == nullptr) return 0;
    return 4 * static_cast<int>(std::strlen(privateKey));
}

CStr ECCDerivePublicKey(const char* privateKey) {
    if (!IsHexText(privateKey)) return CStr();
    GroupPtr group(ECCCreateGroup(ECCPrivateKeyBits(privateKey)));
    BNCtxPtr ctx(BN_CTX_new());
    if (group == nullptr || ctx == nullptr) return CStr();
    BNPtr scalar(ParsePrivateScalar(privateKey, group.get(), ctx.get()));
    PointPtr point(EC_POINT_new(group.get()));
    if (scalar == nullptr || point == nullptr) return CStr();
    if (EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, ctx.get()) != 1) return CStr();
    OpenSSLStringPtr hex(EC_POINT_point2hex(group.get(), point.get(), POINT_CONVERSION_COMPRESSED, ctx.get()));
    if (hex == nullptr) return CStr();
    // point2hex writes upper case already; the stored keys compare byte for
    // byte, so make sure of it rather than rely on the library's choice.
    for (char* p = hex.get(); *p != 0; ++p)
        if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
    CStr result(hex.get());
    return result;
}

CStr ECCSign(const void* data, int length, const char* privateKey) {
    if (length < 0 || (data == nullptr && length > 0) || !IsHexText(privateKey)) return CStr();
    GroupPtr group(ECCCreateGroup(ECCPrivateKeyBits(privateKey)));
    BNCtxPtr ctx(BN_CTX_new());
    if (group == nullptr || ctx == nullptr) return CStr();
    BNPtr scalar(ParsePrivateScalar(privateKey, group.get(), ctx.get()));
    if (scalar == nullptr) return CStr();

    // The signature itself needs only the scalar, but libcrypto's key import
    // is only dependable for a complete pair, so the public point goes along.
    PointPtr point(EC_POINT_new(group.get()));
    if (point == nullptr ||
        EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, ctx.get()) != 1)
        return CStr();
    std::vector<unsigned char> publicBytes = PointBytes(group.get(), point.get(), ctx.get());
    if (publicBytes.empty()) return CStr();

    ParamBldPtr build(OSSL_PARAM_BLD_new());
    if (build == nullptr ||
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, CurveName(group.get()), 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, publicBytes.data(),
                                         publicBytes.size()) != 1)
        return CStr();
    ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    if (params == nullptr) return CStr();
    PKeyPtr key = KeyFromParams(params.get(), EVP_PKEY_KEYPAIR);
    if (key == nullptr) return CStr();

    PKeyCtxPtr signer(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (signer == nullptr || EVP_PKEY_sign_init(signer.get()) != 1) return CStr();
    static const unsigned char kNoData = 0;
    const unsigned char* bytes = length > 0 ? static_cast<const unsigned char*>(data) : &kNoData;
    size_t signatureSize = 0;  // the key's largest DER signature
    if (EVP_PKEY_sign(signer.get(), nullptr, &signatureSize, bytes, static_cast<size_t>(length)) != 1 ||
        signatureSize == 0)
        return CStr();
    std::vector<unsigned char> signature(signatureSize);
    if (EVP_PKEY_sign(signer.get(), signature.data(), &signatureSize, bytes, static_cast<size_t>(length)) != 1)
        return CStr();
    return Base64EncodeToCStr(signature.data(), static_cast<int>(signatureSize), '=', '+', '/');
}

bool ECCVerify(const void* data, int length, const char* signature, const char* publicKey) {
    if (length < 0 || (data == nullptr && length > 0) || signature == nullptr || *signature == 0) return false;
    // An odd digit count is no whole point; the digits are read as bytes.
    if (!IsHexText(publicKey) || std::strlen(publicKey) % 2 != 0) return false;
    CStr der = Base64DecodeToCStr(signature);
    if (der.Len() == 0) return false;

    GroupPtr group(ECCCreateGroup(ECCPublicKeyBits(publicKey)));
    BNCtxPtr ctx(BN_CTX_new());
    if (group == nullptr || ctx == nullptr) return false;
    // oct2point checks the length for the curve and that the point lies on
    // it, so a key of another curve or a damaged key verifies nothing.
    std::vector<unsigned char> publicBytes(std::strlen(publicKey) / 2);
    HexToBytes(publicKey, publicBytes.data());
    PointPtr point(EC_POINT_new(group.get()));
    if (point == nullptr ||
        EC_POINT_oct2point(group.get(), point.get(), publicBytes.data(), publicBytes.size(), ctx.get()) != 1)
        return false;

    ParamBldPtr build(OSSL_PARAM_BLD_new());
    if (build == nullptr ||
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, CurveName(group.get()), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, publicBytes.data(),
                                         publicBytes.size()) != 1)
        return false;
    ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    if (params == nullptr) return false;
    PKeyPtr key = KeyFromParams(params.get(), EVP_PKEY_PUBLIC_KEY);
    if (key == nullptr) return false;

    PKeyCtxPtr verifier(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (verifier == nullptr || EVP_PKEY_verify_init(verifier.get()) != 1) return false;
    static const unsigned char kNoData = 0;
    const unsigned char* bytes = length > 0 ? static_cast<const unsigned char*>(data) : &kNoData;
    // 1 is a good signature; 0 a bad one and a negative value an error.
    int result = EVP_PKEY_verify(verifier.get(), reinterpret_cast<const unsigned char*>(static_cast<const char*>(der)),
                                 static_cast<size_t>(der.Len()), bytes, static_cast<size_t>(length));
    return result == 1;
}

// ---- ECCKeyManager --------------------------------------------------------

ECCKeyManager::ECCKeyManager() : keys_(true) {}

ECCKeyManager::~ECCKeyManager() = default;

void ECCKeyManager::AddPublicKey(const char* publicKey) {
    if (publicKey == nullptr || *publicKey == 0) return;
    TAutoLock guard(&lock_);
    keys_.SetAt(publicKey, nullptr);  // deletes a private part stored before
}

void ECCKeyManager::AddPrivateKey(const char* privateKey) {
    if (privateKey == nullptr || *privateKey == 0) return;
    // Derived outside the lock: it is the slow part and touches no state.
    CStr publicKey = ECCDerivePublicKey(privateKey);
    auto* privateText = new CStr(privateKey);
    TAutoLock guard(&lock_);
    keys_.SetAt(publicKey, privateText);
}

TamberStringArray* ECCKeyManager::GetPublicKeys() {
    TAutoLock guard(&lock_);
    return keys_.GetKeys();
}

bool ECCKeyManager::VerifyWithAnyKey(const void* data, int length, const char* signature) {
    std::unique_ptr<TamberStringArray> keys(GetPublicKeys());
    for (int i = 0; i < keys->GetCount(); ++i) {
        const CStr* key = keys->GetAt(i);
        if (key != nullptr && ECCVerify(data, length, signature, *key)) return true;
    }
    return false;
}

CStr ECCKeyManager::Sign(const void* data, int length, const char* hintPublicKey) {
    // The private text is copied under the lock: the copy shares its block,
    // so a replacement by another thread cannot free it while we sign.
    CStr privateKey;
    {
        TAutoLock guard(&lock_);
        if (hintPublicKey != nullptr && *hintPublicKey != 0) {
            CStr* stored = keys_.Lookup(hintPublicKey);
            if (stored == nullptr) {
                if (!keys_.ContainsKey(hintPublicKey))
                    OV_THROW(xSignError, "Hint key not found in key manager.");
                // Known only by its public key: there is nothing to sign with.
                OV_THROW(xSignError, "Hint key has no private key in key manager.");
            }
            privateKey = *stored;
        } else {
            std::unique_ptr<TamberStringArray> publicKeys(keys_.GetKeys());
            int found = 0;
            for (int i = 0; i < publicKeys->GetCount(); ++i) {
                const CStr* publicKey = publicKeys->GetAt(i);
                CStr* stored = publicKey != nullptr ? keys_.Lookup(*publicKey) : nullptr;
                if (stored == nullptr) continue;
                ++found;
                privateKey = *stored;
            }
            if (found != 1) OV_THROW_FORMAT(xSignError, "Expected 1 private key, found %d.", found);
        }
    }
    return ECCSign(data, length, privateKey);
}

