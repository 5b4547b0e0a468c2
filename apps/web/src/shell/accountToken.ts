// The page counts as signed in exactly while an access token is stored. The tokens live in the account
// token store (memory and the desktop keyring, local storage only without one); this module keeps the old
// entry point for the views that ask.
export { isSignedIn, onVendorTokenChange, vendorTokensReady } from './services/api/vendor';
