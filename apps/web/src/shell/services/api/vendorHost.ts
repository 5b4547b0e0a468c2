/** The vendor API host; the host's HTTP scope allows only this address. */
export const VENDOR_API_HOST = 'https://api.plenara.dev';
