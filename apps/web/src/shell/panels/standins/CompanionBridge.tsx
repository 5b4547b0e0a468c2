// Stands in for the headless companion bridge: it renders nothing.
export default function CompanionBridge() {
  return null;
}
