// PKCS#11 token keys: the glue to the pkcs11-helper library that loads token
// providers, lists their certificates and serves the TLS context's private key
// from the token.
#pragma once

#include <openssl/ssl.h>

// Where the PIN prompt reads the PIN: NULL (the default) asks on the console or
// the management client; a path reads it from the first line of that file.
extern const char *pkcs11_pin_file;

// The library's debug level for the current verbosity (1 error ... 5 detailed debug).
unsigned pkcs11_msg_level();

// Starts the library with the daemon's hooks; every failure is fatal.
bool pkcs11_initialize(bool protected_auth, int nPINCachePeriod);
void pkcs11_terminate();
// Called in the child after the process forks to become a daemon.
void pkcs11_forkFixup();
// A failure is a warning: the daemon goes on without that provider.
bool pkcs11_addProvider(const char *provider, bool protected_auth, unsigned private_mode,
                        bool cert_private);
// Closes every logged-in token session so that the PIN is asked again.
bool pkcs11_logout();

// Puts the certificate and token key of the serialized id (or of the id asked
// from the management client) into the context; false with a warning on failure.
bool SSL_CTX_use_pkcs11(SSL_CTX *ssl_ctx, bool pkcs11_id_management, const char *pkcs11_id);

// The management interface's identity listing. On success both outputs are heap
// strings that the caller frees; on failure both are NULL.
int pkcs11_management_id_count();
bool pkcs11_management_id_get(int index, char **id, char **base64);

// The stand-alone job --show-pkcs11-ids; the caller ends the process.
void show_pkcs11_ids(const char *provider, bool cert_private);
