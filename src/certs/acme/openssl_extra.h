// Owning pointers for the OpenSSL objects only the ACME module uses.
#pragma once

#include <openssl/ecdsa.h>
#include <openssl/x509.h>

#include <memory>

#include "base/openssl_ptr.h"

namespace kelvo::certs::acme {

using X509ReqPtr = std::unique_ptr<X509_REQ, OpensslFree<X509_REQ_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OpensslFree<ECDSA_SIG_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpensslFree<EVP_MD_CTX_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, OpensslFree<ASN1_OBJECT_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpensslFree<GENERAL_NAMES_free>>;

// Frees every certificate in the stack and then the stack itself, so an X509StackPtr owns the
// certificates it holds.
inline void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpensslFree<freeX509Stack>>;

}  // namespace kelvo::certs::acme
