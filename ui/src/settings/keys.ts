// Every key of "settings.json" that the interface reads or writes. The
// template keys are built per mode by the template cache; the custom rule
// sets are "custom_ruleset_" followed by the action.
export const SettingKey = {
  selectedSubscription: "selected_subscription_identifier",
  proxyMode: "proxy_mode_key",
  legacyEnableTun: "enable_tun_key",
  legacySkipSystemProxy: "skip_system_proxy_key",
  ruleMode: "rule_mode_key",
  proxyPort: "proxy_port_key",
  allowLan: "allow_lan_key",
  autoConnect: "auto_connect_key",
  useDhcp: "use_dhcp_key",
  showNodeProtocol: "show_node_protocol_key",
  enableBypassRouter: "enable_bypass_router_key",
  bypassRouterWatchdogInterval: "bypass_router_watchdog_interval_key",
  supportLocalFile: "support_local_file_key",
  developerToggle: "developer_toggle_key",
  stageVersion: "stage_version_key",
  tunStack: "tun_stack_key",
  userAgent: "user_agent_key",
  directDns: "direct_dns",
  language: "language",
  themePref: "theme_pref_key",
  clashApiSecret: "clash_api_secret_key",
  lastUpdateCheckTime: "last_update_check_time_key",
  lastSignatureFailureTime: "last_signature_failure_time_key",
  updateSuppressArgvDeeplinkAt: "update_suppress_argv_deeplink_at",
  autostartSilentArgsMigrated: "autostart_silent_args_migrated",
} as const;

export type RuleAction = "direct" | "reject" | "proxy";

export function customRulesetKey(action: RuleAction): string {
  return `custom_ruleset_${action}`;
}
