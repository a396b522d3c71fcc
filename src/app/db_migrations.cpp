#include "app/db_migrations.hpp"

namespace varnox::app {

// The schema script is fixed byte for byte: its checksum is recorded in
// every database created from it, and a changed script would lock those
// databases out. Do not reformat, re-indent or translate it.
const std::string_view kCreateInitialTablesSql = R"sql(
CREATE TABLE subscriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    identifier TEXT NOT NULL UNIQUE,  -- 唯一标识符，自动生成的UUID hex值
    name TEXT,                        -- 订阅名称
    used_traffic INTEGER DEFAULT 0,   -- 已用流量(字节)，默认值为0
    total_traffic INTEGER DEFAULT 1,  -- 总流量(字节)，默认值为1
    subscription_url TEXT,            -- 订阅地址
    official_website TEXT,            -- 官网地址
    expire_time INTEGER DEFAULT (strftime('%s', 'now', '+30 days')),  -- 过期时间，默认为30天后
    last_update_time INTEGER DEFAULT (strftime('%s', 'now'))          -- 最近更新时间，默认为当前时间
);
-- 创建配置文件表
CREATE TABLE subscription_configs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    identifier TEXT NOT NULL,         -- 对应subscriptions表的identifier
    config_content TEXT,              -- YAML格式的配置文件内容
    FOREIGN KEY (identifier) REFERENCES subscriptions(identifier) ON DELETE CASCADE
);

-- 确保外键约束生效
PRAGMA foreign_keys = ON;
)sql";

std::vector<platform::Migration> db_migrations() {
  return {platform::Migration{1, "create_initial_tables", std::string(kCreateInitialTablesSql), platform::Migration::Kind::Up}};
}

}  // namespace varnox::app
