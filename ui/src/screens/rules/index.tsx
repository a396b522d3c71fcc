import { GitBranch } from "lucide-react";
import { translate } from "../../texts";
import { ScreenPlaceholder } from "../ScreenPlaceholder";

export default function RulesScreen() {
  return <ScreenPlaceholder title={translate("router_settings")} icon={<GitBranch size={26} aria-hidden />} />;
}
